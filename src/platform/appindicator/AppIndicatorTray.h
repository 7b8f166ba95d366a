#pragma once
// Tray on a StatusNotifierItem (libayatana-appindicator): an icon from the icon theme with the title
// "Kestrio Tallywick", and a GtkMenu rebuilt by every show(), exported over D-Bus by the indicator.
//
// Threads: main thread only.
#include <gtk/gtk.h>

#include "platform/Tray.h"
#include "platform/glib/GObjectPtr.h"

typedef struct _AppIndicator AppIndicator;

namespace kt {

class AppIndicatorTray final : public Tray {
 public:
  // Theme icon names standing for "idle" and "recording".
  static constexpr const char* IDLE_ICON = "audio-input-microphone-symbolic";
  static constexpr const char* RECORDING_ICON = "media-record-symbolic";

  explicit AppIndicatorTray(TrayDelegate& delegate);
  ~AppIndicatorTray() override;
  AppIndicatorTray(const AppIndicatorTray&) = delete;
  AppIndicatorTray& operator=(const AppIndicatorTray&) = delete;

  void show(const TrayMenu& menu) override;
  // Asks the session's StatusNotifierWatcher (blocks for at most a second); false without one.
  bool hostPresent() const override;

 private:
  void dropMenu();

  TrayDelegate& delegate_;
  GObjectPtr<AppIndicator> indicator_;
  GObjectPtr<GtkWidget> menu_;
  GObjectPtr<GtkAccelGroup> accelerators_;
};

}  // namespace kt
