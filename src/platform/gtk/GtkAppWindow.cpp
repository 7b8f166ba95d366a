/*
 * Builds the application's toplevel window around a content widget and turns GTK's signals into
 * delegate calls. The static handlers receive the object as their data pointer, so the destructor
 * disconnects them before the window goes. Map, unmap and window-state signals all lead to
 * onShownChanged(), which compares visible() with the value last reported. Closing only hides the
 * window, and present() brings the same one back.
 */
#include "platform/gtk/GtkAppWindow.h"

#include <gdk/gdkx.h>

#include <cmath>
#include <string>

#include "core/MainThread.h"

namespace kt {

GtkAppWindow::GtkAppWindow(const WindowSettings& settings, GtkWidget* content, AppWindowDelegate& delegate,
                           GtkApplication* application)
    : delegate_(delegate) {
  KT_MAIN_THREAD_ONLY();
  // GTK keeps a reference of its own to a toplevel until it is destroyed; this one is in addition,
  // so the pointer stays valid up to the destructor's reset.
  window_ =
      refSink(application ? gtk_application_window_new(application) : gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* w = GTK_WINDOW(window_.get());
  gtk_window_set_title(w, settings.title.c_str());
  gtk_window_set_default_size(w, settings.width, settings.height);
  GdkGeometry hints{};
  hints.min_width = settings.minWidth;
  hints.min_height = settings.minHeight;
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);

  // Maps a colour component from 0..1 to 0..255 with rounding: 0.5 gives 127.5, which becomes 128.
  auto channel = [](double v) { return static_cast<int>(std::lround(v * 255)); };
  std::string css = "window { background-color: rgb(" + std::to_string(channel(settings.red)) + "," +
                    std::to_string(channel(settings.green)) + "," + std::to_string(channel(settings.blue)) +
                    "); }";
  GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_.get()),
                                 GTK_STYLE_PROVIDER(provider.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  accelerators_.reset(gtk_accel_group_new());
  gtk_window_add_accel_group(w, accelerators_.get());
  // Under the web view, which is transparent until its page paints: a first launch (its web processes
  // starting, the page loading) shows that something is on its way rather than an empty window. A still
  // text: nothing keeps drawing once the page covers it.
  GtkWidget* overlay = gtk_overlay_new();
  GtkWidget* loading = gtk_label_new(("Loading " + settings.title + "\u2026").c_str());
  GObjectPtr<GtkCssProvider> loadingLook(gtk_css_provider_new());
  gtk_css_provider_load_from_data(loadingLook.get(), "label { color: #9ca3af; font-size: 15px; }", -1,
                                  nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(loading), GTK_STYLE_PROVIDER(loadingLook.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The label is the overlay's main child and `content` is stacked above it; swapping the two
  // would put the text over the page.
  gtk_container_add(GTK_CONTAINER(overlay), loading);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), content);
  gtk_container_add(GTK_CONTAINER(window_.get()), overlay);
  gtk_widget_show(loading);
  gtk_widget_show(content);
  gtk_widget_show(overlay);

  g_signal_connect(window_.get(), "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_.get(), "notify::is-active", G_CALLBACK(onActiveChanged), this);
  // Connected to run after GTK's own handlers, so visible() reads the state that the signal has
  // brought about.
  g_signal_connect_after(window_.get(), "map", G_CALLBACK(onShownChanged), this);
  g_signal_connect_after(window_.get(), "unmap", G_CALLBACK(onShownChanged), this);
  g_signal_connect_after(window_.get(), "window-state-event", G_CALLBACK(onWindowState), this);
}

GtkAppWindow::~GtkAppWindow() {
  // Destroying a shown window unmaps it, which would otherwise call the delegate from inside this
  // destructor. The destroy makes GTK let go of the window, and the reset then drops our
  // reference.
  g_signal_handlers_disconnect_by_data(window_.get(), this);
  gtk_widget_destroy(window_.get());
  window_.reset();
}

gboolean GtkAppWindow::onDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
  // Hiding unmaps the window, so a visible window reports windowVisibilityChanged(false) before
  // windowClosed().
  gtk_widget_hide(widget);
  static_cast<GtkAppWindow*>(data)->delegate_.windowClosed();
  return TRUE;  // keep the window (and the page in it) for the next present()
}

void GtkAppWindow::onActiveChanged(GObject* window, GParamSpec*, gpointer data) {
  // The property also notifies when the window loses activation; only the gain is passed on.
  if (gtk_window_is_active(GTK_WINDOW(window))) static_cast<GtkAppWindow*>(data)->delegate_.windowActivated();
}

void GtkAppWindow::onShownChanged(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkAppWindow*>(data);
  // One change can raise several signals, such as a map followed by a state event. The comparison
  // lets the delegate hear of it once.
  bool now = self->visible();
  if (now == self->visible_) return;
  self->visible_ = now;
  self->delegate_.windowVisibilityChanged(now);
}

gboolean GtkAppWindow::onWindowState(GtkWidget* widget, GdkEventWindowState*, gpointer data) {
  onShownChanged(widget, data);
  return FALSE;
}

void GtkAppWindow::present() {
  KT_MAIN_THREAD_ONLY();
  // Shown first, because a window that has not been realized has no GdkWindow to ask for the time
  // below. Off X11 the time stays GDK_CURRENT_TIME.
  gtk_widget_show(window_.get());
  // Window managers refuse to hand the focus over on a request without a real time stamp.
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* native = gtk_widget_get_window(window_.get());
  if (native && GDK_IS_X11_WINDOW(native)) time = gdk_x11_get_server_time(native);
  gtk_window_present_with_time(GTK_WINDOW(window_.get()), time);
}

void GtkAppWindow::center() {
  KT_MAIN_THREAD_ONLY();
  GtkWindow* w = GTK_WINDOW(window_.get());
  // Before realization there is no GdkWindow to find a monitor by, so GTK is told to centre the
  // window when it places it. Afterwards the window is moved within the work area, which leaves
  // out panels: at x 0 and width 1920, a window 1000 wide goes to x 460.
  if (!gtk_widget_get_realized(window_.get())) {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    return;
  }
  GdkDisplay* display = gtk_widget_get_display(window_.get());
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(window_.get()));
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

bool GtkAppWindow::visible() const {
  KT_MAIN_THREAD_ONLY();
  if (!gtk_widget_get_mapped(window_.get())) return false;
  GdkWindow* native = gtk_widget_get_window(window_.get());
  // An iconified window can still be mapped, so the state is checked as well.
  return !native || !(gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED);
}

void GtkAppWindow::addShortcut(const std::string& accelerator, std::function<void()> action) {
  KT_MAIN_THREAD_ONLY();
  guint key = 0;
  GdkModifierType mods{};
  // A string that GTK cannot parse leaves the key at 0, and the shortcut is then dropped without a
  // report.
  gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
  if (key == 0) return;
  // The closure owns this heap copy and deletes it when it is finalized, so the action lives as
  // long as the accelerator group keeps the closure.
  auto* held = new std::function<void()>(std::move(action));
  GClosure* closure = g_cclosure_new(
      G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Marks the key press as handled, so it goes no further.
        return TRUE;
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); });
  gtk_accel_group_connect(accelerators_.get(), key, mods, GTK_ACCEL_VISIBLE, closure);
}

}  // namespace kt
