/*
 * Carries a recording from the request to start, through pauses and the automatic stop, to handing
 * over the finished folder. startRecording queues its callers and starts the recorder; finishStart
 * then builds the banner and the timer and answers everyone who waited. stopRecording takes these
 * down at once and leaves the rest to the recorder's completion callback. Because a mixdown can
 * still run when the next recording begins, waitingStarts_, stopping_ and stops_ together keep
 * overlapping starts and stops apart.
 */
#include "recording/RecordingControl.h"

#include <algorithm>

#include "backend/RecordingStore.h"
#include "core/RecordingFolders.h"

namespace kt {

namespace fs = std::filesystem;

RecordingControl::RecordingControl(Scheduler& main, TallywickAPI& api, MeetingRecorder& recorder, Hooks hooks,
                                   Duration maxLength)
    : main_(main), api_(api), recorder_(recorder), hooks_(std::move(hooks)), maxLength_(maxLength) {}

RecordingControl::~RecordingControl() {
  // Resetting the guard first turns the weakly held callbacks into no-ops. The recorder is only
  // referenced here and lives on, so its handlers must be taken off it as well.
  guard_.reset();
  recorder_.setOnAudio(nullptr);
  recorder_.onStopped = nullptr;
  recorder_.onWriteFailed = nullptr;
}

template <class Fn>
std::function<void()> RecordingControl::weakly(Fn fn) {
  // The functor gets the object as an argument, so callers have no need to capture a this that
  // could dangle.
  return [owner = guard_.ref(), fn = std::move(fn)]() mutable {
    if (auto* self = owner.get()) fn(*self);
  };
}

void RecordingControl::startRecording(StartDone done) {
  if (!api_.session()) {
    if (hooks_.showWindow) hooks_.showWindow();
    return done(SIGN_IN_FIRST);
  }
  if (recorder_.isRecording()) return done(std::nullopt);
  if (!waitingStarts_.empty()) {
    waitingStarts_.push_back(std::move(done));
    return;
  }
  // A non-empty queue is the sign that a start is under way, so the caller has to be in it before
  // the recorder is asked: finishStart answers only those it finds there.
  waitingStarts_.push_back(std::move(done));

  auto transcriber = hooks_.makeTranscriber ? hooks_.makeTranscriber() : nullptr;
  if (transcriber) {
    transcriber->setOnChange(weakly([](RecordingControl& self) {
      if (self.hooks_.pushLive) self.hooks_.pushLive();
    }));
    // Held weakly, so the recorder does not keep the transcriber alive; samples that arrive after
    // it is gone are dropped.
    recorder_.setOnAudio([weak = std::weak_ptr<LiveTranscriber>(transcriber)](
                             int channel, const std::vector<float>& samples, double rate, double time) {
      if (auto t = weak.lock()) t->feed(channel, samples, rate, time);
    });
  }
  live = transcriber;
  if (transcriber && hooks_.liveStarted) hooks_.liveStarted();
  recorder_.start([owner = guard_.ref(), transcriber](Result<void> started) {
    if (auto* self = owner.get()) self->finishStart(std::move(started), transcriber);
  });
}

void RecordingControl::finishStart(Result<void> started,
                                   const std::shared_ptr<LiveTranscriber>& transcriber) {
  // Taken out before any caller is answered: a callback that calls startRecording again then
  // begins a new start and does not grow the vector being walked.
  auto waiting = std::move(waitingStarts_);
  waitingStarts_.clear();
  if (!started) {
    live = nullptr;
    recorder_.setOnAudio(nullptr);
    // The stop's callback leaves the flag and the muting alone while a start is queued. When that
    // start fails, the page would stay muted with nothing recording unless both were undone here.
    if (stopping_) {  // the previous recording's stop ended while this start waited
      stopping_ = false;
      if (hooks_.setWebMuted) hooks_.setWebMuted(false);
    }
    for (auto& done : waiting) done(started.error().description);
    return;
  }
  // A new recording runs: an earlier stop has long stopped its capture, though its mixdown may go on.
  stopping_ = false;
  auto folder = recorder_.folder();
  if (transcriber) {
    transcriber->start(weakly([transcriber, folder](RecordingControl& self) {
      self.afterTranscriberStarted(transcriber, folder);
    }));
  }
  // Without a place to show it (no view) the recording runs without a banner.
  endedBanner.reset();
  transcriptForgotten_ = false;
  if (auto view = hooks_.makeBannerView ? hooks_.makeBannerView() : nullptr) {
    banner = std::make_unique<RecordBanner>(main_, std::move(view));
    banner->onStop = weakly([](RecordingControl& self) { self.stopRecording(); });
    banner->onPause = weakly([](RecordingControl& self) { self.togglePause(); });
    banner->levels = [owner = guard_.ref()] {
      auto* self = owner.get();
      if (!self) return BannerLevels{0, 0, true};
      MeetingRecorder& r = self->recorder_;
      return BannerLevels{r.systemLevel(), r.micLevel(), r.micMissing()};
    };
    // The banner counts on the main scheduler's clock: translate the recorder's wall-clock start.
    auto since = main_.now();
    // If the recorder began 3 s ago by the wall clock, since lies 3 s before now and the first
    // label tick reads about 0:04. A wall clock that was set back gives a negative difference,
    // which is ignored.
    if (auto at = recorder_.startedAt()) {
      auto ago = std::chrono::system_clock::now() - *at;
      if (ago > std::chrono::system_clock::duration::zero())
        since -= std::chrono::duration_cast<Duration>(ago);
    }
    banner->show(since);
  }
  recorder_.onStopped = [owner = guard_.ref()](const std::string&) {
    if (auto* self = owner.get()) self->stopRecording();
  };
  // Unlike onStopped, whose text is dropped, a write failure passes its message on as the reason
  // that the user gets to see.
  recorder_.onWriteFailed = [owner = guard_.ref()](const std::string& message) {
    if (auto* self = owner.get()) self->stopRecording(message);
  };
  autoStop = main_.after(maxLength_, weakly([](RecordingControl& self) { self.stopRecording(); }));
  if (hooks_.recordingStarted) hooks_.recordingStarted();
  // The page's own sound must never reach the captured playback.
  if (hooks_.setWebMuted) hooks_.setWebMuted(true);
  if (hooks_.refresh) hooks_.refresh();
  if (hooks_.emit) hooks_.emit("resume", nlohmann::json::object());
  // Answered last, when the banner, the timer and the page already reflect the running recording.
  for (auto& done : waiting) done(std::nullopt);
}

void RecordingControl::afterTranscriberStarted(const std::shared_ptr<LiveTranscriber>& transcriber,
                                               const std::optional<fs::path>& folder) {
  if (hooks_.pushLive) hooks_.pushLive();
  // The folder was captured at the start, so a late answer still writes its id beside its own
  // recording, even if the recorder has moved on to another.
  if (auto id = transcriber->liveId(); id && folder) RecordingStore::writeLiveId(*folder, *id);
}

void RecordingControl::stopRecording(const std::optional<std::string>& reason) {
  if (!recorder_.isRecording() || stopping_) return;
  stopping_ = true;
  autoStop.cancel();
  autoStop = Timer();
  if (hooks_.recordingStopped) hooks_.recordingStopped();
  if (banner && reason) {
    // Where the user looks while recording: the banner says why it ended, for a while.
    banner->closeAfter(*reason, REASON_SHOWN_FOR);
    // Moved, not destroyed: destroying the banner would cancel its closing timer and take the text
    // off the screen. With banner empty, later pause changes no longer reach it.
    endedBanner = std::move(banner);
  } else if (banner) {
    banner->close();
    banner.reset();
  }
  if (reason && hooks_.notify) hooks_.notify(*reason);
  MixSources sources = MixSources::Both;
  if (live) {
    // The echo judgement is read before the transcriber is stopped. Without a transcriber both
    // sources are mixed.
    if (live->systemIsMicEcho()) sources = MixSources::MicOnly;
    live->stop();
  }
  recorder_.setOnAudio(nullptr);  // waits for a call under way on the capture thread
  if (hooks_.emit) hooks_.emit("stopped", nlohmann::json::object());
  auto folder = recorder_.folder();
  // The entry marks this folder's stop as running, and removeWhenStopped may turn it to true until
  // the callback erases it. Keyed by folder because two stops can overlap.
  if (folder) stops_[*folder] = false;
  recorder_.stop(sources, [owner = guard_.ref(), folder](Result<StopResult> stopped) {
    auto* self = owner.get();
    if (!self) return;
    RecordingControl& c = *self;
    bool remove = false;
    if (auto it = folder ? c.stops_.find(*folder) : c.stops_.end(); it != c.stops_.end()) {
      remove = it->second || recfolders::isMarkedRemoved(*folder);
      c.stops_.erase(it);
    }
    if (remove) {
      // Asked for while the stop was mixing: the page was told it is gone, so it is, and never filed.
      std::error_code ec;
      fs::remove_all(*folder, ec);
    }
    // The mixdown may end while the next recording already runs: that one keeps its state.
    if (!c.recorder_.isRecording() && c.waitingStarts_.empty()) {
      c.stopping_ = false;
      if (c.hooks_.setWebMuted) c.hooks_.setWebMuted(false);
    }
    if (c.hooks_.refresh) c.hooks_.refresh();
    if (c.hooks_.emit) c.hooks_.emit("resume", nlohmann::json::object());
    if (remove) return;
    if (stopped) {
      if (c.hooks_.send) c.hooks_.send(stopped->folder);
    } else if (c.hooks_.notify) {
      c.hooks_.notify(SAVE_FAILED_NOTICE + stopped.error().description);
    }
  });
}

bool RecordingControl::pauseRecording() {
  if (!recorder_.isRecording() || stopping_) return false;
  if (recorder_.isPaused()) return true;
  // The recorder goes first: if it refuses, the banner, the transcriber and the timer have not
  // been touched.
  if (!recorder_.pause()) return false;
  setPaused(true);
  return true;
}

bool RecordingControl::resumeRecording() {
  if (!recorder_.isRecording() || stopping_) return false;
  if (!recorder_.isPaused()) return true;
  if (!recorder_.resume()) return false;
  setPaused(false);
  return true;
}

void RecordingControl::togglePause() {
  if (recorder_.isPaused()) {
    resumeRecording();
  } else {
    pauseRecording();
  }
}

void RecordingControl::setPaused(bool paused) {
  if (live) live->setPaused(paused);
  if (banner) banner->setPaused(paused);
  // The automatic stop counts recorded time: it waits out a pause and then has what was left.
  autoStop.cancel();
  autoStop = Timer();
  if (!paused) {
    // With a limit of 14400 s and 3600 s recorded, 10800 s are left. The lower bound of zero keeps
    // the delay from turning negative when the limit has already been reached.
    const Duration left = std::max(Duration::zero(), maxLength_ - recorder_.recorded());
    autoStop = main_.after(left, weakly([](RecordingControl& self) { self.stopRecording(); }));
  }
  if (hooks_.refresh) hooks_.refresh();
  if (hooks_.emit) hooks_.emit("resume", nlohmann::json::object());
}

void RecordingControl::toggleRecording() {
  if (recorder_.isRecording()) return stopRecording();
  startRecording([owner = guard_.ref()](std::optional<std::string> message) {
    auto* self = owner.get();
    if (self && message && self->hooks_.alert) self->hooks_.alert(START_FAILED_TITLE, *message);
  });
}

bool RecordingControl::removeWhenStopped(const fs::path& folder) {
  for (auto& [stopping, remove] : stops_) {
    std::error_code ec;
    // The comparison on disk catches another spelling of the same folder, such as one through a
    // symbolic link. Its error_code form makes a missing folder a plain mismatch and not an
    // exception.
    if (stopping == folder || fs::equivalent(stopping, folder, ec)) {
      remove = true;
      // Held over a quit or a crash before the stop ends: the next launch removes it instead of filing.
      (void)recfolders::markRemoved(stopping);
      return true;
    }
  }
  return false;
}

nlohmann::json RecordingControl::livePayload() const {
  if (transcriptForgotten_) return LiveLines::viewPayload(LiveSnapshot{});
  return live ? live->viewPayload() : nlohmann::json();
}

bool RecordingControl::forgetLastTranscript(const std::optional<std::string>& liveId) {
  if (!live || transcriptForgotten_ || recorder_.isRecording()) return false;
  // Both sides are optionals, so a transcriber that has no id yet never matches a given one.
  if (liveId && live->liveId() != liveId) return false;
  transcriptForgotten_ = true;
  if (hooks_.pushLive) hooks_.pushLive();
  return true;
}

}  // namespace kt
