#include "support/PrivateDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/WaitUntil.h"

namespace kt::test {

namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return waitUntil(done, timeout, {.every = 20ms});
}

}  // namespace

std::string runOn(const std::string& display, const std::vector<std::string>& argv, int* status) {
  Output result = runToEnd(argv, {.env = environmentWith("DISPLAY", display)});
  if (status) *status = result.status;
  return result.out;
}

PrivateDisplay::PrivateDisplay(WindowManager wm) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Xvfb picks a free display number and writes it to descriptor 3 once it accepts connections.
  // Both servers end with the test process even when nothing destroys this object (a fixture that keeps
  // its display for the whole process).
  xvfb_ = Child({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                {.env = environmentWith("DISPLAY", ""), .fd3 = fds[1], .dieWithParent = true});
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (poll(&p, 1, 100) > 0) {
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not start");
  name_ = ":" + number.substr(0, number.find('\n'));
  if (wm == WindowManager::Absent) return;

  wm_ = Child({"openbox"}, {.env = environmentWith("DISPLAY", name_), .dieWithParent = true});
  // openbox announces itself on the root window before it is ready, and a window mapped during its start
  // may stay unmanaged. Ready means: a probe window gets managed.
  auto clients = [&] { return runOn(name_, {"xprop", "-root", "_NET_CLIENT_LIST"}); };
  for (int attempt = 0; attempt < 10; ++attempt) {
    Child probe({"xlogo"}, {.env = environmentWith("DISPLAY", name_)});
    bool managed = waitFor([&] { return clients().find("0x") != std::string::npos; }, 2s);
    probe.stop();
    if (managed) {
      waitFor([&] { return clients().find("0x") == std::string::npos; }, 2s);
      return;
    }
  }
  throw std::runtime_error("openbox did not start on " + name_);
}

PrivateDisplay::~PrivateDisplay() = default;

}  // namespace kt::test
