#pragma once
// AppWindow on GTK 3: a toplevel holding the web view, over a still "Loading" text that shows until the
// page paints. Closing hides it; the window's activation ("is-active" becoming true) is reported as the
// application coming to the front, and its visibility (mapped and not iconified) as it changes.
//
// Threads: main thread only.
#include <gtk/gtk.h>

#include "platform/AppWindow.h"
#include "platform/glib/GObjectPtr.h"

namespace kt {

class GtkAppWindow final : public AppWindow {
 public:
  // `application` may be null (tests without a GtkApplication).
  GtkAppWindow(const WindowSettings& settings, GtkWidget* content, AppWindowDelegate& delegate,
               GtkApplication* application);
  ~GtkAppWindow() override;
  GtkAppWindow(const GtkAppWindow&) = delete;
  GtkAppWindow& operator=(const GtkAppWindow&) = delete;

  void present() override;
  void center() override;
  bool visible() const override;
  void addShortcut(const std::string& accelerator, std::function<void()> action) override;

  GtkWindow* gtkWindow() const { return GTK_WINDOW(window_.get()); }

 private:
  static gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer);
  static void onActiveChanged(GObject* window, GParamSpec*, gpointer data);
  // Map, unmap and window-state changes: tells the delegate when visible() changed.
  static void onShownChanged(GtkWidget*, gpointer data);
  static gboolean onWindowState(GtkWidget*, GdkEventWindowState*, gpointer data);

  AppWindowDelegate& delegate_;
  GObjectPtr<GtkWidget> window_;
  GObjectPtr<GtkAccelGroup> accelerators_;
  bool visible_ = false;  // the value last reported to the delegate
};

}  // namespace kt
