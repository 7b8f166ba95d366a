#pragma once
// The on-screen window list of an X11 display.
//
// Order: the window manager's _NET_CLIENT_LIST_STACKING, reversed (front to back); without an EWMH window
// manager, the children of the root window, reversed. Only viewable windows are listed.
// Title: _NET_WM_NAME, else WM_NAME. Owner: the class part of WM_CLASS, else the name of the owning process
// (/proc/PID/comm) with the PID from _NET_WM_PID, else from the X-Resource extension.
//
// Each call opens its own connection to the display and closes it again, so a display that went away or
// never existed (a session without X11) gives an empty list instead of an error. X errors (a window that
// vanishes while it is read) are caught for the duration of the call and only drop that window.
//
// Threads: main thread (Xlib's error handler is process-wide and is swapped in and out during the call).
#include <optional>
#include <string>

#include "platform/WindowList.h"

namespace kt {

class X11WindowList final : public WindowList {
 public:
  // `display` as for XOpenDisplay; none means $DISPLAY.
  explicit X11WindowList(std::optional<std::string> display = std::nullopt);

  std::vector<WindowInfo> windows() override;

 private:
  std::optional<std::string> display_;
};

}  // namespace kt
