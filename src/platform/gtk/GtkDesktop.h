#pragma once
// Desktop on GTK 3 + WebKitGTK + a StatusNotifierItem. run() drives a GtkApplication: its first
// "activate" is the launch, every later one (the program started again while it runs) is a reopen.
// run() prefers GDK's X11 backend (Xwayland in a Wayland session) over native Wayland.
//
// Without run() (tests that drive the GLib loop themselves after gtk_init), the factories work the same
// and quit() calls the handler given to setQuitHandler().
//
// Threads: main thread only.
#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "platform/Desktop.h"
#include "platform/glib/GObjectPtr.h"
#include "platform/glib/GioUriLauncher.h"
#include "platform/glib/GlibProcessLauncher.h"
#include "platform/gtk/GtkAlerts.h"

namespace kt {

class GtkDesktop final : public Desktop {
 public:
  struct Options {
    std::string applicationId = "org.kestrio.Tallywick";
    bool unique = true;  // a second start hands over to the running instance
  };

  explicit GtkDesktop(Options options);
  GtkDesktop() : GtkDesktop(Options{}) {}
  ~GtkDesktop() override;

  int run(ApplicationDelegate& delegate) override;
  // Hands a start over to the instance of `applicationId` that runs on this session bus (it shows its
  // window again) and answers true; false, having changed nothing, when none runs there. Needs no
  // display.
  static bool handOverToRunning(const std::string& applicationId);
  void quit() override;
  void setQuitHandler(std::function<void()> handler) { quitHandler_ = std::move(handler); }

  std::unique_ptr<WebView> createWebView(const WebViewSettings& settings, WebViewDelegate& delegate) override;
  std::unique_ptr<AppWindow> createWindow(const WindowSettings& settings, WebView& content,
                                          AppWindowDelegate& delegate) override;
  std::unique_ptr<Tray> createTray(TrayDelegate& delegate) override;

  ProcessLauncher& processLauncher() override { return processes_; }
  Alerts& alerts() override { return alerts_; }
  UriLauncher& uriLauncher() override { return uris_; }

 private:
  Options options_;
  GObjectPtr<GtkApplication> application_;
  ApplicationDelegate* delegate_ = nullptr;
  bool launched_ = false;
  GtkWindow* mainWindow_ = nullptr;
  std::function<void()> quitHandler_;
  GlibProcessLauncher processes_;
  GioUriLauncher uris_;
  GtkAlerts alerts_;
};

}  // namespace kt
