/*
 * Shows the recorder's state and menu in the desktop's tray through one indicator made in the
 * constructor. Each show() builds a fresh GtkMenu from the entries, hands it to the indicator,
 * then destroys the previous menu and sets the icon. A chosen item travels from GTK's activate
 * signal through that item's own ItemAction to the TrayDelegate, which must outlive the menus.
 * hostPresent() stands apart and only asks the session bus.
 */
#include "platform/appindicator/AppIndicatorTray.h"

#include <libayatana-appindicator/app-indicator.h>

#include "core/Constants.h"
#include "core/MainThread.h"

namespace kt {

namespace {
// Each item that is not a separator gets its own heap copy, owned by the signal connection: the
// closure's destroy notify deletes it when the item goes.
struct ItemAction {
  TrayDelegate* delegate;
  TrayAction action;
};
}  // namespace

AppIndicatorTray::AppIndicatorTray(TrayDelegate& delegate) : delegate_(delegate) {
  KT_MAIN_THREAD_ONLY();
  indicator_.reset(
      app_indicator_new("kestrio-tallywick", IDLE_ICON, APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  app_indicator_set_title(indicator_.get(), RECORDER_APP_NAME);
  app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
  accelerators_.reset(gtk_accel_group_new());
}

AppIndicatorTray::~AppIndicatorTray() {
  // Our hold on the indicator ends before its menu is destroyed, the reverse of the order in which
  // show() joined them.
  indicator_.reset();
  dropMenu();
}

void AppIndicatorTray::dropMenu() {
  if (!menu_) return;
  gtk_widget_destroy(menu_.get());
  menu_.reset();
}

void AppIndicatorTray::show(const TrayMenu& menu) {
  KT_MAIN_THREAD_ONLY();
  GObjectPtr<GtkWidget> built = refSink(gtk_menu_new());
  gtk_menu_set_accel_group(GTK_MENU(built.get()), accelerators_.get());
  for (const TrayEntry& entry : menu.entries) {
    GtkWidget* item =
        entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.title.c_str());
    if (!entry.separator) {
      g_signal_connect_data(
          item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* a = static_cast<ItemAction*>(data);
            a->delegate->trayActivated(a->action);
          }),
          new ItemAction{&delegate_, entry.action},
          [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }, GConnectFlags(0));
      // An empty or unparsable accelerator leaves key at 0, and the item then gets no shortcut.
      guint key = 0;
      GdkModifierType mods{};
      if (!entry.accelerator.empty()) gtk_accelerator_parse(entry.accelerator.c_str(), &key, &mods);
      if (key)
        gtk_widget_add_accelerator(item, "activate", accelerators_.get(), key, mods, GTK_ACCEL_VISIBLE);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(built.get()), item);
  }
  gtk_widget_show_all(built.get());
  app_indicator_set_menu(indicator_.get(), GTK_MENU(built.get()));
  // The old menu is dropped whole; the indicator let go of it when it took the new one.
  dropMenu();
  menu_ = std::move(built);
  app_indicator_set_icon_full(indicator_.get(), menu.icon == TrayIcon::Recording ? RECORDING_ICON : IDLE_ICON,
                              RECORDER_APP_NAME);
}

bool AppIndicatorTray::hostPresent() const {
  KT_MAIN_THREAD_ONLY();
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  GVariant* answer = g_dbus_connection_call_sync(
      bus.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  if (!answer) return false;
  GVariant* value = nullptr;
  g_variant_get(answer, "(v)", &value);
  // The property arrives as a variant of any type, and g_variant_get_boolean() may only be called
  // on a boolean; another type counts as no host.
  const bool registered =
      value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(answer);
  return registered;
}

}  // namespace kt
