/*
 * Starts a dbus-daemon, reads the address it prints through a pipe and keeps it for address() and
 * useForThisProcess(). The constructor returns only once a whole line has arrived, so a
 * constructed object has its address line.
 */
#include "support/PrivateSessionBus.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace kt::test {

PrivateSessionBus::PrivateSessionBus() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  try {
    daemon_ = Child({"dbus-daemon", "--session", "--nofork", "--print-address"},
                    {.out = fds[1], .dieWithParent = true});
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  // With the write end closed here, read() reports end of file if the daemon dies early; otherwise
  // the loop would run to its deadline.
  close(fds[1]);
  std::string text;
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // The short poll lets the deadline be checked about every 100 ms.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (text.find('\n') == std::string::npos) throw std::runtime_error("dbus-daemon gave no address");
  address_ = text.substr(0, text.find('\n'));
}

PrivateSessionBus::~PrivateSessionBus() = default;

void PrivateSessionBus::useForThisProcess() const {
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

}  // namespace kt::test
