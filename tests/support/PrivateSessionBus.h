#pragma once
// A D-Bus session bus of the test's own (dbus-daemon --session), so that names a test owns (a fake
// notification server, a fake tray watcher, a program's unique application name) never meet those of
// tests running beside it. The daemon ends with the object, or with the thread that made it.
#include <string>

#include "support/Process.h"

namespace kt::test {

class PrivateSessionBus {
 public:
  // Throws std::runtime_error when the daemon does not come up.
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // For DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  // Points this process's DBUS_SESSION_BUS_ADDRESS (and so every program it starts) at this bus. Do it
  // before anything in the process connects to the session bus.
  void useForThisProcess() const;

 private:
  Child daemon_;
  std::string address_;
};

}  // namespace kt::test
