#pragma once
// The on-screen window list, front to back.
//
// Contract for implementations:
// - windows() returns the windows that are on screen now, the frontmost first. A window that is minimised,
//   on another workspace or otherwise not viewable is left out.
// - `owner` is the name of the program that owns the window, `title` its title, both UTF-8; a value the
//   window does not carry is the empty string.
// - When the list cannot be had (no window server, a session without X11) the result is empty; nothing
//   is reported.
//
// Threads: called on the main thread; may block for the few round trips the query takes.
#include <string>
#include <vector>

namespace kt {

struct WindowInfo {
  std::string owner;
  std::string title;

  bool operator==(const WindowInfo&) const = default;
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  virtual std::vector<WindowInfo> windows() = 0;
};

}  // namespace kt
