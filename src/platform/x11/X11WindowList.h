#pragma once
// The on-screen window list of an X11 display.
//
// Order: the window manager's _NET_CLIENT_LIST_STACKING, reversed (front to back); without an EWMH window
// manager, the children of the root window, reversed. Only viewable windows are listed.
// Title: _NET_WM_NAME, else WM_NAME (Latin-1 and plain compound text turned into UTF-8).
// Owner: the class part of WM_CLASS, else the name of the owning process (/proc/PID/comm) with the PID from
// _NET_WM_PID, else from the X-Resource extension.
//
// Each call opens its own XCB connection and closes it again, so a display that went away or never existed
// (a session without X11) gives an empty list instead of an error. The requests for all windows are sent
// before the first reply is read: a call costs a few round trips, not a few per window. A window that
// vanishes while it is read is left out; X errors come back with their replies and never reach a
// process-wide handler.
//
// Threads: any thread; the call blocks for those round trips.
#include <optional>
#include <string>

#include "platform/WindowList.h"

namespace kt {

class X11WindowList final : public WindowList {
 public:
  // `display` as for xcb_connect; none means $DISPLAY.
  explicit X11WindowList(std::optional<std::string> display = std::nullopt);

  std::vector<WindowInfo> windows() override;

 private:
  std::optional<std::string> display_;
};

}  // namespace kt
