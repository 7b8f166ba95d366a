#pragma once
// A stand-in for the desktop's notification server (org.freedesktop.Notifications on the session bus)
// that records every notice it is sent.
#include <mutex>
#include <string>
#include <vector>

#include "support/BusThread.h"

namespace kt::test {

struct Notice {
  std::string appName;
  std::string summary;
  std::string body;
};

class FakeNotifications {
 public:
  FakeNotifications();
  bool ok() const { return ok_; }
  std::vector<Notice> notices() const;

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  mutable std::mutex mutex_;
  std::vector<Notice> notices_;
  BusThread bus_;
  bool ok_ = false;
};

}  // namespace kt::test
