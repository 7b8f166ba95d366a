#pragma once
// The recording banner's state: the label with the elapsed time and the two smoothed level meters, driven by
// two timers on the main scheduler, shown through a BannerView.
//
// Life: built (nothing on screen, no timers) -> show(since) (banner in front, a 0.1 s meter timer and a 1 s
// label timer; a second show restarts both with the new date) -> close() (timers stopped, view closed for
// good: a closed banner is not shown again). Destroying the banner cancels its timers and destroys the view.
//
// Paused (setPaused(true)): the label reads "Paused · " + the elapsed time, which stands still until
// setPaused(false); the Pause button reads "Resume". The meters go on showing what `levels` says (the
// recorder reads silence while paused).
//
// Threads: main thread only. `levels` is called on the main thread by the meter timer; `onStop` and
// `onPause` are called when the Stop or the Pause button is pressed and may destroy the banner.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/BannerView.h"
#include "platform/Scheduler.h"

namespace kt {

struct BannerLevels {
  float system = 0;  // level of the call audio, 0 to 1
  float mic = 0;     // level of the microphone, 0 to 1
  bool micMissing = true;
};

class RecordBanner {
 public:
  static constexpr Duration METER_INTERVAL = std::chrono::milliseconds(100);
  static constexpr Duration LABEL_INTERVAL = std::chrono::seconds(1);
  // Per meter tick a quieter level lets the meter fall to this share of what it showed.
  static constexpr double METER_DECAY = 0.85;
  static constexpr double MISSING_MIC_OPACITY = 0.35;

  RecordBanner(Scheduler& main, std::unique_ptr<BannerView> view);
  RecordBanner(const RecordBanner&) = delete;
  RecordBanner& operator=(const RecordBanner&) = delete;

  // Set before show().
  std::function<void()> onStop;
  std::function<void()> onPause;  // the Pause button, titled "Pause" or "Resume": pause or resume
  std::function<BannerLevels()> levels;

  // `since` is the moment the recording began, on the main scheduler's clock.
  void show(Clock::time_point since);
  void close();
  // The recording ended by itself for a reason the user must see at once: the clock and the meters stop,
  // the label reads `text`, and the banner closes after `after` or at its Stop button. onStop and onPause
  // are no longer called.
  void closeAfter(const std::string& text, Duration after);
  void setPaused(bool paused);
  bool paused() const { return pausedAt_.has_value(); }

  // "● Recording this meeting · " + elapsedText(seconds).
  static std::string labelText(std::chrono::seconds elapsed);
  // "Paused · " + elapsedText(seconds).
  static std::string pausedText(std::chrono::seconds elapsed);
  // "m:ss" below an hour, "h:mm:ss" from an hour on; negative durations count as zero.
  static std::string elapsedText(std::chrono::seconds elapsed);

  double shownThem() const { return shownThem_; }
  double shownYou() const { return shownYou_; }

 private:
  void meterTick();
  void labelTick();
  void stopClicked();
  void pauseClicked();

  Scheduler& main_;
  std::unique_ptr<BannerView> view_;
  Timer timer_;
  Timer meterTimer_;
  Timer closeTimer_;
  bool closing_ = false;
  double shownThem_ = 0;
  double shownYou_ = 0;
  bool closed_ = false;
  Clock::time_point since_{};
  std::optional<Clock::time_point> pausedAt_;
};

}  // namespace kt
