#pragma once
// The on-screen part of the recording banner: a red bar 560 x 40 centred near the top of the primary
// screen, above all other windows and on every workspace, that never takes focus and can be dragged by its
// background. It shows a text label, two level meters ("Them" above "You", tracks BANNER_METER_WIDTH wide),
// a Pause button (titled "Pause" or "Resume") and a Stop button. RecordBanner decides what it shows; the view
// only draws it.
//
// Contract for implementations:
// - Construction builds the window and shows nothing.
// - show() puts the banner in front of all windows without making it the focused window and without
//   activating the application; calling it again raises it again.
// - close() takes the banner off the screen for good; every later call does nothing.
// - setMeters() takes the fill widths in points (0 .. BANNER_METER_WIDTH) and the opacity of the "You" track
//   (its caption stays opaque).
// - The Stop button calls the action set by setStopAction(), the Pause button the one set by
//   setPauseAction(); either action may destroy the view.
//
// Threads: main thread only.
#include <functional>
#include <string>

namespace kt {

inline constexpr double BANNER_METER_WIDTH = 150;

class BannerView {
 public:
  virtual ~BannerView() = default;
  virtual void show() = 0;
  virtual void close() = 0;
  virtual void setLabel(const std::string& text) = 0;
  virtual void setMeters(double themFill, double youFill, double youOpacity) = 0;
  virtual void setStopAction(std::function<void()> action) = 0;
  virtual void setPauseTitle(const std::string& title) = 0;
  virtual void setPauseAction(std::function<void()> action) = 0;
};

}  // namespace kt
