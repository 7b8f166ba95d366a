#pragma once
// The application's one window. Closing it only hides it; present() shows it again as it was.
//
// Threads: main thread only; the delegate is called on the main thread.
#include <functional>
#include <string>

namespace kt {

struct WindowSettings {
  std::string title;
  int width = 0, height = 0;            // content size at creation
  int minWidth = 0, minHeight = 0;      // smallest content size
  double red = 0, green = 0, blue = 0;  // background colour behind the content, 0..1
};

class AppWindowDelegate {
 public:
  virtual ~AppWindowDelegate() = default;
  // The window became the active window (the application came to the front).
  virtual void windowActivated() = 0;
  // visible() changed: the window was shown, hidden, minimised or restored.
  virtual void windowVisibilityChanged(bool visible) = 0;
  // The user closed the window (it is hidden, not destroyed).
  virtual void windowClosed() {}
};

class AppWindow {
 public:
  virtual ~AppWindow() = default;
  // Shows the window, raises it and gives it the keyboard focus.
  virtual void present() = 0;
  virtual void center() = 0;
  // Shown and not minimised: what the window holds can be seen.
  virtual bool visible() const = 0;
  // A keyboard shortcut of the window, e.g. "<Control>q"; the page keeps its own editing keys.
  virtual void addShortcut(const std::string& accelerator, std::function<void()> action) = 0;
};

}  // namespace kt
