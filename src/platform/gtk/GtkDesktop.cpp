#include "platform/gtk/GtkDesktop.h"

#include "core/MainThread.h"
#include "platform/appindicator/AppIndicatorTray.h"
#include "platform/gtk/GtkAppWindow.h"
#include "platform/webkit/WebKitView.h"

namespace kt {

GtkDesktop::GtkDesktop(Options options)
    : options_(std::move(options)), alerts_([this] { return mainWindow_; }) {}

GtkDesktop::~GtkDesktop() {
  if (mainWindow_)
    g_object_remove_weak_pointer(G_OBJECT(mainWindow_), reinterpret_cast<gpointer*>(&mainWindow_));
}

int GtkDesktop::run(ApplicationDelegate& delegate) {
  KT_MAIN_THREAD_ONLY();
  delegate_ = &delegate;
  // X11 first, also in a Wayland session (through its Xwayland): only there can the recording banner ask
  // to stay above other windows, sit where it is placed and show without taking focus (the compositor's
  // X11 window manager decides; GTK 3 on native Wayland cannot ask at all). Native Wayland when there is
  // no X server; GDK_BACKEND=wayland chooses it anyway. Must come before the application opens the
  // display.
  gdk_set_allowed_backends("x11,wayland");
  application_.reset(gtk_application_new(options_.applicationId.c_str(), options_.unique
                                                                             ? G_APPLICATION_DEFAULT_FLAGS
                                                                             : G_APPLICATION_NON_UNIQUE));
  g_signal_connect(application_.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* self = static_cast<GtkDesktop*>(data);
                     if (!self->launched_) {
                       self->launched_ = true;
                       self->delegate_->applicationDidFinishLaunching();
                     } else {
                       self->delegate_->applicationShouldHandleReopen();
                     }
                   }),
                   this);
  char* argv[] = {const_cast<char*>("kestrio-tallywick"), nullptr};
  int status = g_application_run(G_APPLICATION(application_.get()), 1, argv);
  application_.reset();
  delegate_ = nullptr;
  return status;
}

bool GtkDesktop::handOverToRunning(const std::string& applicationId) {
  // A plain GApplication of the same id: remote, its activation reaches the running instance; primary
  // (nobody runs here), it has nothing to hold and lets go of the name at once.
  GObjectPtr<GApplication> app(g_application_new(applicationId.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  bool primary = false;
  g_signal_connect(app.get(), "activate",
                   G_CALLBACK(+[](GApplication*, gpointer flag) { *static_cast<bool*>(flag) = true; }),
                   &primary);
  char* argv[] = {const_cast<char*>("kestrio-tallywick"), nullptr};
  const int status = g_application_run(app.get(), 1, argv);
  return status == 0 && !primary;
}

void GtkDesktop::quit() {
  KT_MAIN_THREAD_ONLY();
  if (application_) {
    g_application_quit(G_APPLICATION(application_.get()));
  } else if (quitHandler_) {
    quitHandler_();
  }
}

std::unique_ptr<WebView> GtkDesktop::createWebView(const WebViewSettings& settings,
                                                   WebViewDelegate& delegate) {
  return std::make_unique<WebKitView>(settings, delegate);
}

std::unique_ptr<AppWindow> GtkDesktop::createWindow(const WindowSettings& settings, WebView& content,
                                                    AppWindowDelegate& delegate) {
  auto window = std::make_unique<GtkAppWindow>(settings, static_cast<WebKitView&>(content).widget(), delegate,
                                               application_.get());
  if (mainWindow_)
    g_object_remove_weak_pointer(G_OBJECT(mainWindow_), reinterpret_cast<gpointer*>(&mainWindow_));
  mainWindow_ = window->gtkWindow();
  g_object_add_weak_pointer(G_OBJECT(mainWindow_), reinterpret_cast<gpointer*>(&mainWindow_));
  return window;
}

std::unique_ptr<Tray> GtkDesktop::createTray(TrayDelegate& delegate) {
  KT_MAIN_THREAD_ONLY();
  return std::make_unique<AppIndicatorTray>(delegate);
}

}  // namespace kt
