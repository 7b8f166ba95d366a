#pragma once
// A stand-in for the panel's StatusNotifierWatcher (org.kde.StatusNotifierWatcher on the session bus):
// tray icons register with it, and the test learns where each item lives.
#include <mutex>
#include <string>
#include <vector>

#include "support/BusThread.h"

namespace kt::test {

struct StatusItemAddress {
  std::string service;  // unique bus name of the program
  std::string path;     // object path of its org.kde.StatusNotifierItem
};

class FakeStatusWatcher {
 public:
  FakeStatusWatcher();
  bool ok() const { return ok_; }
  std::vector<StatusItemAddress> items() const;

 private:
  static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                         GError**, gpointer self);
  mutable std::mutex mutex_;
  std::vector<StatusItemAddress> items_;
  BusThread bus_;
  bool ok_ = false;
};

}  // namespace kt::test
