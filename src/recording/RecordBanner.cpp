/*
 * Drives a banner view from two periodic timers: the faster one moves the level meters and the
 * slower one rewrites the elapsed time. Both ticks work on state that show, setPaused and
 * closeAfter change, and pausedAt_ serves both as the paused flag and as the moment at which the
 * clock is frozen. closed_ is final, and closing_ marks the stretch in which the banner only
 * displays a closing text.
 */
#include "recording/RecordBanner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "core/MainThread.h"

namespace kt {

namespace {

constexpr const char* LABEL_PREFIX = "\u25CF Recording this meeting \u00B7 ";
constexpr const char* PAUSED_PREFIX = "Paused \u00B7 ";

// A level outside 0..1 (or not a number) must not overflow the track.
double clampLevel(float level) {
  // The finite test has to come first: comparisons with NaN are false, so std::clamp would hand
  // NaN through. Infinity also becomes 0, not 1.
  return std::isfinite(level) ? std::clamp<double>(level, 0.0, 1.0) : 0.0;
}

}  // namespace

RecordBanner::RecordBanner(Scheduler& main, std::unique_ptr<BannerView> view)
    : main_(main), view_(std::move(view)) {
  view_->setLabel(labelText(std::chrono::seconds(0)));
  view_->setStopAction([this] { stopClicked(); });
  view_->setPauseTitle("Pause");
  view_->setPauseAction([this] { pauseClicked(); });
}

std::string RecordBanner::elapsedText(std::chrono::seconds elapsed) {
  const long long s = std::max<long long>(elapsed.count(), 0);
  char buf[48];
  if (s < 3600) {
    // 754 s gives 754 / 60 = 12 and 754 % 60 = 34, so "12:34"; 3725 s takes the other branch and
    // gives "1:02:05".
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
  }
  return buf;
}

std::string RecordBanner::labelText(std::chrono::seconds elapsed) {
  return LABEL_PREFIX + elapsedText(elapsed);
}

std::string RecordBanner::pausedText(std::chrono::seconds elapsed) {
  return PAUSED_PREFIX + elapsedText(elapsed);
}

void RecordBanner::show(Clock::time_point since) {
  KT_MAIN_THREAD_ONLY();
  if (closed_) return;
  view_->show();
  timer_.cancel();
  meterTimer_.cancel();
  // Both timers are owned by the banner: destroying it cancels them before another tick can run.
  since_ = since;
  meterTimer_ = main_.every(METER_INTERVAL, [this] { meterTick(); });
  timer_ = main_.every(LABEL_INTERVAL, [this] { labelTick(); });
}

void RecordBanner::setPaused(bool paused) {
  KT_MAIN_THREAD_ONLY();
  // A repeated pause must stop here, or it would move the frozen moment forward.
  if (closed_ || paused == pausedAt_.has_value()) return;
  const Clock::time_point now = main_.now();
  if (paused) {
    pausedAt_ = now;
  } else {
    // Started at 0 s, paused at 60 s and resumed at 90 s, since_ becomes 30 s, so at 100 s the
    // label reads 1:10.
    since_ += now - *pausedAt_;  // the pause does not count
    pausedAt_.reset();
  }
  view_->setPauseTitle(paused ? "Resume" : "Pause");
  labelTick();
}

void RecordBanner::close() {
  KT_MAIN_THREAD_ONLY();
  if (closed_) return;
  // Set before the view is closed, so a call that comes back in from there ends at the guard.
  closed_ = true;
  timer_.cancel();
  meterTimer_.cancel();
  closeTimer_.cancel();
  view_->close();
}

void RecordBanner::closeAfter(const std::string& text, Duration after) {
  KT_MAIN_THREAD_ONLY();
  if (closed_) return;
  closing_ = true;
  timer_.cancel();
  meterTimer_.cancel();
  view_->setMeters(0, 0, 1);
  view_->setLabel(text);
  closeTimer_ = main_.after(after, [this] { close(); });
}

void RecordBanner::meterTick() {
  if (!levels) return;
  const BannerLevels now = levels();
  // A louder level shows at once, a quieter one lets the bar sink: from 1.0 into silence it goes
  // 0.85, 0.72, 0.61 and so on.
  shownThem_ = std::max(clampLevel(now.system), shownThem_ * METER_DECAY);
  double youOpacity = 1;
  if (now.micMissing) {
    shownYou_ = 0;
    youOpacity = MISSING_MIC_OPACITY;
  } else {
    shownYou_ = std::max(clampLevel(now.mic), shownYou_ * METER_DECAY);
  }
  view_->setMeters(shownThem_ * BANNER_METER_WIDTH, shownYou_ * BANNER_METER_WIDTH, youOpacity);
}

void RecordBanner::labelTick() {
  // duration_cast cuts toward zero: whole seconds elapsed.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(pausedAt_.value_or(main_.now()) - since_);
  view_->setLabel(pausedAt_ ? pausedText(elapsed) : labelText(elapsed));
}

void RecordBanner::pauseClicked() {
  if (closing_) return;
  if (auto action = onPause) action();
}

void RecordBanner::stopClicked() {
  if (closing_) return close();
  // The action may destroy this banner: call a copy and touch nothing afterwards.
  if (auto action = onStop) action();
}

}  // namespace kt
