#pragma once
// What the application controller needs from the desktop session: the application object (launch,
// reopen, activation, quit) and the factories of its window, web view and tray icon, plus the small
// services (starting programs, dialogs, opening URLs).
//
// Threads: main thread only.
#include <memory>

#include "platform/Alerts.h"
#include "platform/AppWindow.h"
#include "platform/ProcessLauncher.h"
#include "platform/Tray.h"
#include "platform/UriLauncher.h"
#include "platform/WebView.h"

namespace kt {

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  // Called once when the application has started and the event loop runs.
  virtual void applicationDidFinishLaunching() = 0;
  // The user opened the running application again (a second launch).
  virtual void applicationShouldHandleReopen() = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Runs the event loop until quit(); calls `delegate` at launch and on every reopen. Returns the exit
  // status of the program.
  virtual int run(ApplicationDelegate& delegate) = 0;
  // Ends the event loop; run() then returns.
  virtual void quit() = 0;

  virtual std::unique_ptr<WebView> createWebView(const WebViewSettings& settings,
                                                 WebViewDelegate& delegate) = 0;
  // The window whose whole content is `content`.
  virtual std::unique_ptr<AppWindow> createWindow(const WindowSettings& settings, WebView& content,
                                                  AppWindowDelegate& delegate) = 0;
  virtual std::unique_ptr<Tray> createTray(TrayDelegate& delegate) = 0;

  virtual ProcessLauncher& processLauncher() = 0;
  virtual Alerts& alerts() = 0;
  virtual UriLauncher& uriLauncher() = 0;
};

}  // namespace kt
