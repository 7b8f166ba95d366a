#pragma once
// An X server of the test's own (Xvfb, 1280 x 1024), with or without the openbox window manager, so that a
// GUI test neither sees nor disturbs the windows of tests running beside it on the shared display.
// The server and the window manager are ended (by their process ids) when the object goes.
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/Process.h"

namespace kt::test {

class PrivateDisplay {
 public:
  enum class WindowManager { Openbox, Absent };

  // Throws std::runtime_error when Xvfb or the window manager does not come up within a few seconds.
  explicit PrivateDisplay(WindowManager wm = WindowManager::Openbox);
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // ":N", for XOpenDisplay or $DISPLAY.
  const std::string& name() const { return name_; }
  pid_t serverPid() const { return xvfb_.pid(); }

 private:
  Child xvfb_;
  Child wm_;  // ended before the server
  std::string name_;
};

// Runs a program (looked up in $PATH) with $DISPLAY set to `display`, waits for it and returns its
// standard output; exit status in `status` when given.
std::string runOn(const std::string& display, const std::vector<std::string>& argv, int* status = nullptr);

}  // namespace kt::test
