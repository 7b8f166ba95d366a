/*
 * Queries a tray item through blocking D-Bus calls, each limited to 5 seconds. menu() and click()
 * first read the item's Menu property and then call the menu object at that path on the same
 * service. A failed call shows as nullopt, an empty list or false, without its error text.
 * GVariants are released by hand, so each way out must unref what it has obtained.
 */
#include "support/StatusItemClient.h"

namespace kt::test {

StatusItemClient::StatusItemClient(StatusItemAddress item) : item_(std::move(item)) {
  bus_ = connectToSessionBus();  // whatever the session bus is now (tests may have moved it)
}

StatusItemClient::~StatusItemClient() {
  if (!bus_) return;
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
}

static GVariant* getProperty(GDBusConnection* bus, const StatusItemAddress& item, const std::string& name) {
  // Covers menu() and click() too: without a connection they get no path and return before using
  // bus_.
  if (!bus) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, item.service.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  // Unpacking "v" gives a reference of its own, so the value outlives the reply; the caller must
  // unref it.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::optional<std::string> StatusItemClient::text(const std::string& property) const {
  GVariant* v = getProperty(bus_, item_, property);
  if (!v) return std::nullopt;
  std::optional<std::string> out;
  // Menu may come as an object path, and g_variant_get_string reads both types. A value of another
  // type gives nullopt.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(v, nullptr);
  }
  g_variant_unref(v);
  return out;
}

std::optional<std::string> StatusItemClient::menuPath() const {
  return text("Menu");
}

std::vector<MenuEntry> StatusItemClient::menu() const {
  std::vector<MenuEntry> out;
  auto path = menuPath();
  if (!path) return out;
  const gchar* none[] = {nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item_.service.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (!reply) return out;
  // Child 1 of the reply, after the revision number, is the root entry, and child 2 of that is its
  // list of children. Only this first level is read; entries of submenus are not returned.
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child sits in a variant of its own, which has to be opened before its fields can be
    // read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &e.id, &props, nullptr);
    const gchar* s = nullptr;
    // "&s" lends a pointer into `props`; the label is copied before `props` is released below.
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(props, "type", "&s", &s)) e.separator = g_strcmp0(s, "separator") == 0;
    GVariant* shortcut = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"));
    if (shortcut && g_variant_n_children(shortcut) > 0) {
      // A shortcut is a list of key combinations, of which the first is used: ["Control", "q"]
      // becomes "Control+q".
      GVariant* keys = g_variant_get_child_value(shortcut, 0);
      for (gsize k = 0; k < g_variant_n_children(keys); ++k) {
        const gchar* key = nullptr;
        g_variant_get_child(keys, k, "&s", &key);
        e.shortcut += (k ? "+" : "") + std::string(key);
      }
      g_variant_unref(keys);
    }
    if (shortcut) g_variant_unref(shortcut);
    bool visible = true;
    // The lookup writes a gboolean, which is an int, so it needs a variable of that type and not a
    // bool. An entry without the property counts as visible.
    gboolean b = TRUE;
    if (g_variant_lookup(props, "visible", "b", &b)) visible = b;
    if (visible) out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

bool StatusItemClient::click(int id) const {
  auto path = menuPath();
  if (!path) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus_, item_.service.c_str(), path->c_str(), "com.canonical.dbusmenu",
                                  "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // True means that the call was answered; what the click set off is not checked.
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace kt::test
