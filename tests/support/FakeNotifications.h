#pragma once
// A stand-in for the desktop's notification server (org.freedesktop.Notifications on the session bus)
// that records every notice it is sent.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/BusThread.h"

namespace kt::test {

struct Notice {
  std::string appName;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;  // key, label, key, label, ...
  uint32_t id = 0;
  bool closed = false;  // CloseNotification came for it
};

class FakeNotifications {
 public:
  FakeNotifications();
  bool ok() const { return ok_; }
  std::vector<Notice> notices() const;
  // What the server sends when the user presses an action's button, or closes the notice.
  void invokeAction(uint32_t id, const std::string& key);
  void closedByUser(uint32_t id);

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  mutable std::mutex mutex_;
  std::vector<Notice> notices_;
  BusThread bus_;
  bool ok_ = false;
};

}  // namespace kt::test
