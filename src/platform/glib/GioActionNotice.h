#pragma once
// ActionNotice over D-Bus: org.freedesktop.Notifications on the session bus (Notify with actions, a
// notice that does not expire, answered by the ActionInvoked and NotificationClosed signals).
//
// Threads: main thread only; the bus's signals and replies arrive on the main loop.
#include <gio/gio.h>

#include <memory>

#include "platform/ActionNotice.h"
#include "platform/glib/GObjectPtr.h"

namespace kt {

class GioActionNotice final : public ActionNotice {
 public:
  GioActionNotice();
  ~GioActionNotice() override;
  GioActionNotice(const GioActionNotice&) = delete;
  GioActionNotice& operator=(const GioActionNotice&) = delete;

  void show(const std::string& body, const std::vector<NoticeAction>& actions,
            std::function<void(const std::string& key)> chosen) override;
  void withdraw() override;

  struct State;

 private:
  GObjectPtr<GDBusConnection> bus_;
  std::shared_ptr<State> state_;
  guint actionSignal_ = 0;
  guint closedSignal_ = 0;
};

}  // namespace kt
