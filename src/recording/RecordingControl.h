#pragma once
// Starting and stopping a recording as a whole: the recorder, the live transcriber, the banner and the
// automatic stop wired together, the page told ("stopped", "resume"), the mixdown chosen by the echo
// judgement, and the finished recording handed to filing.
//
// The controller (AppDelegate) owns one RecordingControl for the whole run; its fields `live`, `banner`
// and `autoStop` are the controller's recording fields.
//
// Threads: main thread only. Callbacks installed on the recorder, the transcriber and the banner hold
// this object weakly and do nothing once it is gone.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backend/TallywickAPI.h"
#include "capture/MeetingRecorder.h"
#include "core/WeakGuard.h"
#include "live/LiveTranscriber.h"
#include "platform/BannerView.h"
#include "platform/Scheduler.h"
#include "recording/RecordBanner.h"

namespace kt {

class RecordingControl {
 public:
  using StartDone = std::function<void(std::optional<std::string>)>;

  inline static const std::string SIGN_IN_FIRST = "Sign in first.";
  inline static const std::string SAVE_FAILED_NOTICE = "The meeting couldn't be saved: ";
  inline static const std::string START_FAILED_TITLE = "Couldn't start recording";

  struct Hooks {
    std::function<void(const std::string& name, const nlohmann::json& payload)> emit;
    std::function<void()> refresh;
    std::function<void(const std::string& text)> notify;
    std::function<void(const std::string& title, const std::string& message)> alert;
    std::function<void()> showWindow;
    std::function<void()> pushLive;
    std::function<void(bool muted)> setWebMuted;
    std::function<void(const std::filesystem::path& folder)> send;
    std::function<std::shared_ptr<LiveTranscriber>()> makeTranscriber;
    std::function<std::unique_ptr<BannerView>()> makeBannerView;
    // A recording has started (before the page is told); one has stopped (at the start of its stop).
    std::function<void()> recordingStarted;
    std::function<void()> recordingStopped;
    std::function<void()> liveStarted;  // a new transcriber was made for the recording being started
  };

  RecordingControl(Scheduler& main, TallywickAPI& api, MeetingRecorder& recorder, Hooks hooks,
                   Duration maxLength = std::chrono::seconds(14400));
  ~RecordingControl();
  RecordingControl(const RecordingControl&) = delete;
  RecordingControl& operator=(const RecordingControl&) = delete;

  // `done` gets nullopt when a recording runs afterwards, else why nothing was started. A start that
  // arrives while another is waiting for the recorder is answered with the first one's outcome and
  // never opens a second capture.
  void startRecording(StartDone done);
  // Returns at once; the recorder's stop, the mixdown and filing continue in the background. Does
  // nothing when no recording runs or a stop is already under way. A new recording may start as soon as
  // the recorder's capture has stopped, while the previous one is still being mixed.
  // A `reason` (the recording ended by itself: its files cannot be written) is shown at once, as a
  // notice and in the banner, which stays for REASON_SHOWN_FOR.
  void stopRecording(const std::optional<std::string>& reason = std::nullopt);
  static constexpr Duration REASON_SHOWN_FOR = std::chrono::seconds(10);
  void toggleRecording();
  // For a recording whose stop is under way: deletes its folder when the stop ends, instead of filing it
  // (or reporting a failed mixdown), and answers true. False when no stop of that folder runs.
  bool removeWhenStopped(const std::filesystem::path& folder);

  // Pause and resume the running recording: the recorder cuts both sources, the transcriber keeps its
  // connection without audio, the banner's clock stands still, the automatic stop counts recorded time
  // only; the status menu and the page are told (refresh, "resume"). False when no recording runs or a
  // stop is under way; pausing a paused recording (or resuming a running one) changes nothing and is
  // true.
  bool pauseRecording();
  bool resumeRecording();
  void togglePause();
  bool isPaused() const { return recorder_.isPaused(); }

  bool isRecording() const { return recorder_.isRecording(); }
  // The "live" event payload of the current (or last) transcriber; null when there is none, an empty
  // transcript once the last one was forgotten.
  nlohmann::json livePayload() const;
  // The last recording's transcript is no longer shown (the account signed out or changed, the recording
  // or its note was deleted): from now on livePayload() is an empty transcript, until the next recording's
  // transcriber starts. With a `liveId`, only when the last transcript is that one. A recording still
  // running keeps its transcript. True when it was forgotten.
  bool forgetLastTranscript(const std::optional<std::string>& liveId = std::nullopt);

  // The controller's recording fields.
  std::shared_ptr<LiveTranscriber> live;
  std::unique_ptr<RecordBanner> banner;
  std::unique_ptr<RecordBanner> endedBanner;  // a banner telling why the recording ended, until it closes
  Timer autoStop;

 private:
  void finishStart(Result<void> started, const std::shared_ptr<LiveTranscriber>& transcriber);
  void setPaused(bool paused);
  void afterTranscriberStarted(const std::shared_ptr<LiveTranscriber>& transcriber,
                               const std::optional<std::filesystem::path>& folder);
  template <class Fn>
  std::function<void()> weakly(Fn fn);

  Scheduler& main_;
  TallywickAPI& api_;
  MeetingRecorder& recorder_;
  Hooks hooks_;
  Duration maxLength_;
  std::vector<StartDone> waitingStarts_;  // non-empty while a start waits for the recorder
  bool stopping_ = false;
  bool transcriptForgotten_ = false;
  std::map<std::filesystem::path, bool> stops_;  // folders whose stop runs, and whether to delete them
  WeakGuard<RecordingControl> guard_{*this};
};

}  // namespace kt
