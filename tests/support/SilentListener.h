#pragma once
// A socket listening on 127.0.0.1 that never accepts: connections to it open (the system completes them
// into its queue) and then hear nothing, like a service that stalls.
#include <chrono>
#include <cstdint>
#include <string>

namespace kt::test {

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>"
  std::string wsBase() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  // Waits until a connection has opened and waits in the queue, unanswered. True when one did in time.
  bool waitForConnection(std::chrono::milliseconds timeout) const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace kt::test
